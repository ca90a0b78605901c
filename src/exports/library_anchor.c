/* The shared library is built from the core archive; this file gives the target a source. */
typedef int velmo_library_anchor_unused;
