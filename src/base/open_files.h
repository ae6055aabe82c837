// The process's limit on open files, which the service raises where it starts.
#pragma once

namespace qv {

// Raises the soft limit on open files to the hard one. Every followed web server log keeps
// a descriptor open (two for a while after a rotation): a host with thousands of sites needs
// more than the usual soft limit of 1024, and running out would fail the state database and
// the pushes too. Best effort: a limit that cannot be raised stays as it is.
void raiseOpenFileLimit();

}  // namespace qv
