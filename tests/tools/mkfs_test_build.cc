// tav_mkfs as the tests run it: the same program, with its system
// directories (the lock directory among them) taken from the environment
// (support/test_build_paths.h).
#include "mkfs_cli.h"
#include "support/test_build_paths.h"

int main(int argc, char **argv) {
    if (!tavtest::test_build_paths_from_env(argv[0]))
        return tavtest::kTestBuildNoPaths;
    return tav_mkfs_cli_main(argc, argv);
}
