#pragma once

namespace velk::core::infra::java {

// Puts the run in a PID namespace of its own, so that the kernel ends every
// process of the run when the namespace's first process ends, however that
// comes (killed too), and no process of the run can stop or kill it: the
// kernel keeps every signal from inside the namespace from its first process
// but those it handles, and the process that holds the namespace is not
// visible from inside at all. Root may make the namespace; anyone else makes
// it inside a user namespace of their own, which maps their own user and
// group to themselves.
//
// Like fork, it returns twice, or not at all:
// - in the namespace's first process, which runs the run from then on: the
//   read end of its lifeline, whose end of file says that the holder has
//   gone;
// - -1 in the calling process, with error set, when the system allows no
//   such namespace: the caller then runs the run itself;
// - in the holder (the calling process, which stays the agent's child), never:
//   it gives up its descriptors but the lifeline, waits for the first
//   process to end and exits with its exit code.
int enterRunNamespace(int& error);

}  // namespace velk::core::infra::java
