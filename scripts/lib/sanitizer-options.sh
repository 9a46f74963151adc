# Sourced by the sanitizer and fuzz stages: the runtime options of AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer, with the suppressions under tests/.
# Expects ROOT to hold the repository's root.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
