#pragma once

// The engine's start-up on its parent's pipes, before anything else runs.

// When the debug marker file (debugFilePath()) exists: the process id goes to
// standard error and the system log, then the process stops itself (SIGSTOP)
// until a debugger or SIGCONT resumes it.
void showDebugPid();

// Opens the parent's three pipes for this process (out, error, in; each with
// bounded retries) and binds them to descriptors 1, 2 and 0 as blocking
// streams. All or none: when one cannot be opened, the standard streams stay
// as they were and false is returned.
bool bindParentPipes();
