// Where the build put the programs and libraries the tests start or load: absolute paths, null
// where this build did not make the thing. Each test program's build writes the paths it needs
// into a small source of its own (velkor_built_paths, CMakeLists.txt), so that no other source's
// compilation depends on the directory the tree was built in: a fresh clone in another directory
// compiles that one file again and takes every other from the compiler cache.
#pragma once

extern const char* const velkor_sim_program;
extern const char* const pavformat_program;
extern const char* const pavcard_program;
extern const char* const kandrel_program;
extern const char* const milgrath_program;
extern const char* const tesselk_program;
extern const char* const velkor_nbd_plugin;
extern const char* const fake_sdk_dir;
extern const char* const bridge_library;
// The README's file in the source tree, and the build's tree (what its commands call build/).
extern const char* const readme_file;
extern const char* const build_tree;
