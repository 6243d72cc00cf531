// pav-card: attaches a formatted card's store (its disks appear) or detaches it (its disks go
// away, its metadata saved), without a format. The whole program, as its entry calls it
// (standard output and error).
#pragma once

int pavcard_main(int argc, char** argv);
