// The child side of kbx-check's table read: a program that loads, as the
// appliance's framework does, the platform's libraries given to it, then the
// module, reads its table (module_reading/table_reader.h) and writes the
// outcome to file descriptor 3: one '\n' when the table was read, else the
// message. kbx-check runs itself for a file of its own machine and the
// target's build of this program (kbx-check-table-reader) under the
// emulator for a file of the appliance.
#ifndef KBX_TOOLS_KBX_CHECK_TABLE_CHILD_H_
#define KBX_TOOLS_KBX_CHECK_TABLE_CHILD_H_

namespace kbx_check {

// The option by which kbx-check runs itself as the child.
constexpr char kTableChildOption[] = "--read-table-child";
// The target's build of the child, in the target SDK's PREFIX/LIBDIR/kbx.
constexpr char kTargetTableReader[] = "kbx-check-table-reader";
// The descriptor that the outcome goes to.
constexpr int kTableChildOutput = 3;
// What the child writes when it read the table: a module whose load-time
// code ends the process with status 0 must not pass for one that was read.
constexpr char kTableRead[] = "\n";

// argv: MODULE [LIBRARY...]. Returns the exit status (0 once the outcome
// is written, 2 on a usage error).
int RunTableChild(int argc, char** argv);

}  // namespace kbx_check

#endif  // KBX_TOOLS_KBX_CHECK_TABLE_CHILD_H_
