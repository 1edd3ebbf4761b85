// A bounded, blocking queue of fixed-size elements between threads; either
// side can shut the other out by setting an error for it.
#pragma once

#include <cstddef>

constexpr int MESSAGE_NONBLOCK = 1;

struct MessageQueue;

using MessageFreeFn = void (*)(void *element);

[[nodiscard]] int message_queue_alloc(MessageQueue **queue, unsigned capacity, unsigned element_size) noexcept;
// Flushes (through the free function) and frees; null is accepted.
void message_queue_free(MessageQueue **queue) noexcept;
// Elements are copied in and out by value; ownership of what they point to
// travels with them.
[[nodiscard]] int message_queue_send(MessageQueue *queue, void *element, int flags) noexcept;
[[nodiscard]] int message_queue_recv(MessageQueue *queue, void *element, int flags) noexcept;
// Wakes every sender (receiver) blocked on the queue; they return error.
void message_queue_set_err_send(MessageQueue *queue, int error) noexcept;
// Receivers still get what is queued before they see error.
void message_queue_set_err_recv(MessageQueue *queue, int error) noexcept;
void message_queue_set_free_func(MessageQueue *queue, MessageFreeFn free_func) noexcept;
int message_queue_count(MessageQueue *queue) noexcept;
// Without a free function the queued elements stay.
void message_queue_flush(MessageQueue *queue) noexcept;
