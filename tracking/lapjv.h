// Dense Jonker-Volgenant solver for square linear assignment problems.
// Stateless: the work arrays are per-thread scratch reused from call to call, so any number of
// threads may call it at once provided they pass their own matrices and result arrays.
#pragma once

// Finds a minimum-cost complete assignment of an n x n problem (n >= 1).
// `cost` holds n row pointers of n doubles each; it is read only and must stay live for the call.
// On success returns 0 and fills x (x[i] = column of row i) and y (y[j] = row of column j), each a
// permutation of 0..n-1. Returns -1 when a work array cannot be allocated; x and y are then
// unspecified.
int lapjv_internal(unsigned int n, double* cost[], int* x, int* y);

// The same solver, step for step, on the padded problem of an n_rows x n_cols matrix of floats
// (both at least 1): the square matrix of size n = n_rows + n_cols whose top-left block is the
// caller's matrix, whose bottom-right block is 0 and whose other entries are `pad`. Every entry
// is read widened to double, so x and y (n entries each) come out exactly as lapjv_internal gives
// them for that matrix written out in doubles; the padding is never stored.
int lapjv_padded(const float* const* rows, unsigned int n_rows, unsigned int n_cols, float pad,
                 int* x, int* y);
