#pragma once

// A database password given on the command line (password=… in a connection string, or the user:password@
// of a postgresql:// URI) is overwritten with 'x' in the process's own argument memory, which is what `ps`
// and /proc/<pid>/cmdline show to every user of the machine. It stays visible for the moment between the
// start and this call, so the manual still says to keep passwords in ~/.pgpass, PGSERVICE, @FILE or env:NAME.
namespace quorvix::pool {

// Overwrites the passwords in argv[1..argc-1] in place; gives how many it hid.
int hidePasswords(int argc, char* argv[]);

} // namespace quorvix::pool
