#!/bin/sh
# umockdev-wrapper for sanitizer builds: AddressSanitizer accepts the preloaded
# umockdev library only without its check that it comes first.
ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" exec umockdev-wrapper "$@"
