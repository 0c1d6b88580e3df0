// The command line of tav_mkfs: formats a regular file or a block device as a
// fresh instance: block 0 with both superblock copies and its backup, an
// empty zone map over every zone-map block, and inode group 0.  The layout
// and the format come from the library (tav_format.h), so a formatted device
// is exactly what an instance start expects.
//
//   tav_mkfs [-i libaio|kvol] [-s SIZE] [-g INODE_GROUPS] [-f] PATH
//
// It refuses, before writing anything: a device whose instance lock is held
// (an instance serves it, or a tool works on it; even with -f), a device
// that already holds a legal superblock (unless -f), a size too small for
// the layout, an inode-group count outside 1..8, an engine that is not
// available.  Exit status: 0, 1 for a refusal or failure, 2 for a command
// line it cannot read (with the usage on standard error).
#ifndef TAV_TOOLS_MKFS_CLI_H
#define TAV_TOOLS_MKFS_CLI_H

/* Runs the program on the calling thread with libev's default loop and
 * returns its exit status (the value main returns). */
int tav_mkfs_cli_main(int argc, char **argv);

#endif
