// Dense Jonker-Volgenant solver for square linear assignment problems.
// Stateless; each call owns its work arrays, so any number of threads may call it at once
// provided they pass their own matrices and result arrays.
#pragma once

// Finds a minimum-cost complete assignment of an n x n problem (n >= 1).
// `cost` holds n row pointers of n doubles each; it is read only and must stay live for the call.
// On success returns 0 and fills x (x[i] = column of row i) and y (y[j] = row of column j), each a
// permutation of 0..n-1. Returns -1 when a work array cannot be allocated; x and y are then
// unspecified.
int lapjv_internal(unsigned int n, double* cost[], int* x, int* y);
