#pragma once

// When memory runs out for a connection (its buffers, an answer, an operation Asio allocates for
// it), that connection is closed and the agent serves on: a crowd that fills the address space,
// or a host out of commit, costs the connections it was serving, never the process.

// Says in the log that a connection was closed for want of memory, at most once a second with
// the count of those in between, so that a shortage that lasts cannot flood the log (which needs
// memory too). Safe from any thread; never throws.
void connectionOutOfMemory() noexcept;

// The same for a connection closed because all connections together buffer more request bytes
// than their budget allows, and none has been in its request long enough to make room.
void connectionOverRequestBudget() noexcept;
