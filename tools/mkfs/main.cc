// tav_mkfs: see mkfs_cli.h.
#include "mkfs_cli.h"

int main(int argc, char **argv) {
    return tav_mkfs_cli_main(argc, argv);
}
