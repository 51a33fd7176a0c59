// The shutdown latch: the one piece of module-wide state. EndQor sets it;
// while it is set the entry point carries out nothing, so it stays set for
// as long as the library is loaded. ClearShutdownLatch is for tests that
// run many lifecycles in one process.
#pragma once

bool ShutdownLatchIsSet();
void SetShutdownLatch();
void ClearShutdownLatch();
