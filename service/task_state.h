// The state word and error codes of a relay task (a route listener or a
// relayed connection). No Windows header here: the service's start-up reads
// a listener's state word with these names, and is tested natively.
#pragma once

#include <cstdint>

// TaskState: the state word of a listener or a connection. The task's own
// thread writes it without a lock; others read it as a whole 32-bit word.
// Bits 0-4 hold the state code, the bits above it the task's flags.
typedef uint32_t TaskState;
constexpr TaskState kTaskCodeMask = 0x1F;
constexpr TaskState kTaskWorking = 0x40;       // the task's thread is working
constexpr TaskState kTaskEnded = 0x80;         // set on every end; errorCode says why
constexpr TaskState kTaskEndedByPeer = 0x100;  // a side closed in order, or reset the connection

// State codes (bits 0-4).
constexpr TaskState kCodeIdle = 1;
constexpr TaskState kCodePreparing = 2;
constexpr TaskState kCodeConnecting = 4;
constexpr TaskState kCodeListening = 7;
constexpr TaskState kCodeRelaying = 8;

// Replaces the state code and keeps the flags.
inline void SetStateCode(volatile TaskState* state, TaskState code) {
  *state = (*state & ~kTaskCodeMask) | code;
}

// Task error codes (errorCode). All but kErrorClosed have a Windows Sockets
// error behind them.
constexpr int32_t kErrorSocketSetup = 20;   // socket, bind or listen failed
constexpr int32_t kErrorConnect = 40;       // connecting to the destination failed
constexpr int32_t kErrorPollWritable = 50;  // the poll for room to send failed
constexpr int32_t kErrorWaitReadable = 60;  // the wait for data failed
constexpr int32_t kErrorRecvSource = 150;
constexpr int32_t kErrorSendSource = 160;  // failed or short
constexpr int32_t kErrorRecvDestination = 170;
constexpr int32_t kErrorSendDestination = 180;  // failed or short
constexpr int32_t kErrorClosed = 190;           // a side closed in order (recv gave 0)
