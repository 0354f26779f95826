# Sourced by the instrumented runs: sanitizer settings for every process they start (test
# binaries, the trelvo processes the end-to-end tests run, the demo run). A report ends the
# process with its own status (86 for AddressSanitizer, UndefinedBehaviorSanitizer and the leak
# checker, 66 for ThreadSanitizer), never the application's own 0 or 1.
root=${1:?source with the repository root}
export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:exitcode=86
export LSAN_OPTIONS=suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0:exitcode=86
export TSAN_OPTIONS=suppressions=$root/scripts/sanitizers/tsan.supp:print_suppressions=0:second_deadlock_stack=1:exitcode=66
