// Reconnection in the background and the handles' reconnect callbacks.
// One thread retries every lost session about every kRetryInterval while
// any is lost; another runs the callbacks, outside every library lock, so
// that a callback may call the library on its handle.
#pragma once

#include <chrono>
#include <memory>

#include "QuvaneM.h"

namespace qvd {

class Session;

constexpr std::chrono::milliseconds kRetryInterval{100};

// The session lost its transport: retried until it is back or gone.
void RetryInBackground(std::weak_ptr<Session> session);
// The handle's session is connected again: its callback, if any, is queued.
void QueueReconnectCallback(int handle);
// Null unregisters.
void SetReconnectCallback(int handle, QVD_ReconnectCallback callback);
// Unregisters the handle's callback and waits for a run of it that has
// begun (unless called from the callback itself): none begins afterwards.
void ForgetReconnectCallback(int handle);

}  // namespace qvd
