// Hands work from any thread to the file manager's main context (GLib's default context).
// Thread-safe.
#pragma once

#include <functional>

// Queues work as an idle source of the default main context; it runs there on a later
// iteration, never on the calling thread (a plain invoke would run it at once on a thread
// that happens to be able to acquire the context).
void PostToMainContext(std::function<void()> work);
