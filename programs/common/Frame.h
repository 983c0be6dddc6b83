// Frame.h - the run every test program makes around its test body: banner,
// presence check, open of device 0 with 5000 ms timeouts; then the closing
// lines, the close, "Exit." and the wait for one key.
//
// Exit status: 0 when the library cannot be loaded, -1 (255) when device 0
// cannot be opened, 2 after a key break, otherwise the code of the key read by
// the final wait; at end of input (no key), 0 when the run counted no error
// and 1 otherwise.
#pragma once

#include <cstdint>

#include "BrelkIndexed.h"
#include "Console.h"
#include "ErrorCount.h"

namespace brelkprog {

constexpr uint32_t kDevice = 0;
constexpr uint32_t kTimeoutMs = 5000;

// Steps up to the timeouts. True when the test body is to run; otherwise
// main returns *status at once.
bool BeginRun(int *status);

// Key break, once per cycle of the endpoint tests: Escape or space prints the
// break line, closes device 0 and ends the process with status 2; any other
// key is dropped.
void KeyBreakSlow();
inline void PollKeyBreak() {
  if (_kbhit()) KeyBreakSlow();
}

// Body of the throughput tests after their set-up: 10000 transfers of one
// 4096-byte block with `transfer` (BrelkWriteData or BrelkReadData), timed with
// the tick count; a failed one prints its line naming `callName`. Prints the
// result line, closes without a line and returns main's status.
using BlockTransfer = uint32_t (*)(uint32_t device, void *buffer, uint32_t *length);
int RunThroughput(BlockTransfer transfer, const char *callName, uint8_t *block);
constexpr uint32_t kThroughputBlock = 4096;
// Closing of the endpoint tests: passed line (when no error was counted), total,
// close line; returns main's status.
int EndEndpointRun(const ErrorCount &errors);

}  // namespace brelkprog
