// tesselk: shows or changes, for one or more cards, the settings their boot firmware takes at the
// next boot (the UEFI option-ROM driver's activation, booting, terse UEFI messages), through the
// card-management API (the SDK bridge, carried in the program). For administrators. The whole
// program, as its entry calls it.
#pragma once

int tesselk_main(int argc, char** argv);
