// The program the shared precompiled test headers are built with; it has no tests.
