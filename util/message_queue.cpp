/*
 * Passes fixed-size elements between threads through a bounded FIFO guarded by one mutex. Senders
 * wait on can_send while it is full and receivers on can_recv while it is empty, and a successful
 * send or receive signals the opposite side. Two error codes, one per direction, end the waiting:
 * a sender stops as soon as its code is set, a receiver only once the queue is empty.
 */
#include "util/message_queue.h"

#include <pthread.h>

#include <cstdint>

#include "util/error.h"
#include "util/fifo.h"
#include "util/mem.h"

struct MessageQueue {
  ElementFifo *fifo;
  pthread_mutex_t lock;
  pthread_cond_t can_recv;
  pthread_cond_t can_send;
  int err_send;
  int err_recv;
  unsigned element_size;
  MessageFreeFn free_func;
};

int message_queue_alloc(MessageQueue **queue, unsigned capacity, unsigned element_size) noexcept {
  *queue = nullptr;
  // The product is formed in 64 bits, as two unsigned values could wrap before the comparison.
  if (element_size == 0 || static_cast<uint64_t>(capacity) * element_size > 2147483647u) return AVERR_INVAL;
  auto *q = static_cast<MessageQueue *>(mem_alloc_zeroed(sizeof(MessageQueue)));
  if (!q) return AVERR_NOMEM;
  int ret = pthread_mutex_init(&q->lock, nullptr);
  if (ret) {
    mem_free(q);
    // pthread functions return a positive error number, negated here to give a negative code.
    return -ret;
  }
  ret = pthread_cond_init(&q->can_recv, nullptr);
  if (ret) {
    pthread_mutex_destroy(&q->lock);
    mem_free(q);
    return -ret;
  }
  ret = pthread_cond_init(&q->can_send, nullptr);
  if (ret) {
    pthread_cond_destroy(&q->can_recv);
    pthread_mutex_destroy(&q->lock);
    mem_free(q);
    return -ret;
  }
  q->fifo = fifo_alloc(capacity, element_size, 0);
  if (!q->fifo) {
    pthread_cond_destroy(&q->can_send);
    pthread_cond_destroy(&q->can_recv);
    pthread_mutex_destroy(&q->lock);
    mem_free(q);
    return AVERR_NOMEM;
  }
  q->element_size = element_size;
  *queue = q;
  return 0;
}

void message_queue_set_free_func(MessageQueue *queue, MessageFreeFn free_func) noexcept {
  queue->free_func = free_func;
}

// No other thread may still use or wait on the queue, since its mutex and conditions are
// destroyed. Without a free function, whatever the remaining elements own is not released here.
void message_queue_free(MessageQueue **queue) noexcept {
  if (!queue || !*queue) return;
  MessageQueue *q = *queue;
  message_queue_flush(q);
  fifo_free(&q->fifo);
  pthread_cond_destroy(&q->can_send);
  pthread_cond_destroy(&q->can_recv);
  pthread_mutex_destroy(&q->lock);
  mem_free_and_null(queue);
}

int message_queue_count(MessageQueue *queue) noexcept {
  pthread_mutex_lock(&queue->lock);
  const int count = static_cast<int>(fifo_can_read(queue->fifo));
  // Other threads may change the count as soon as the lock is released, so treat it as a snapshot.
  pthread_mutex_unlock(&queue->lock);
  return count;
}

void message_queue_flush(MessageQueue *queue) noexcept {
  pthread_mutex_lock(&queue->lock);
  if (queue->free_func) {
    // Each element is freed where it lies, oldest first.
    while (fifo_can_read(queue->fifo)) {
      size_t one = 1;
      (void)fifo_read_to(
          queue->fifo,
          [](void *opaque, void *buf, size_t *count) -> int {
            auto *q = static_cast<MessageQueue *>(opaque);
            *count = 1;
            // Runs with the lock held, so free_func must not call back into this queue, or it
            // would deadlock.
            q->free_func(buf);
            return 0;
          },
          queue, &one);
    }
  }
  pthread_cond_broadcast(&queue->can_send);
  pthread_mutex_unlock(&queue->lock);
}

int message_queue_send(MessageQueue *queue, void *element, int flags) noexcept {
  pthread_mutex_lock(&queue->lock);
  int ret = queue->err_send;
  // Tested again after each wakeup, because a wakeup can be spurious or another sender may take
  // the slot first.
  while (!ret && !fifo_can_write(queue->fifo)) {
    if (flags & MESSAGE_NONBLOCK) {
      ret = AVERR_AGAIN;
      break;
    }
    pthread_cond_wait(&queue->can_send, &queue->lock);
    ret = queue->err_send;
  }
  if (!ret) {
    ret = fifo_write(queue->fifo, element, 1);
    if (!ret) pthread_cond_signal(&queue->can_recv);
  }
  pthread_mutex_unlock(&queue->lock);
  return ret;
}

int message_queue_recv(MessageQueue *queue, void *element, int flags) noexcept {
  pthread_mutex_lock(&queue->lock);
  int ret = 0;
  while (!queue->err_recv && !fifo_can_read(queue->fifo)) {
    if (flags & MESSAGE_NONBLOCK) {
      ret = AVERR_AGAIN;
      break;
    }
    pthread_cond_wait(&queue->can_recv, &queue->lock);
  }
  if (!ret) {
    // Queued elements are still delivered after err_recv was raised.
    if (fifo_can_read(queue->fifo)) {
      ret = fifo_read(queue->fifo, element, 1);
      pthread_cond_signal(&queue->can_send);
    } else {
      ret = queue->err_recv;
    }
  }
  pthread_mutex_unlock(&queue->lock);
  return ret;
}

void message_queue_set_err_send(MessageQueue *queue, int error) noexcept {
  pthread_mutex_lock(&queue->lock);
  queue->err_send = error;
  // Every waiting sender must see the new code, and a signal might wake just one. An error of 0
  // opens the queue for sending again.
  pthread_cond_broadcast(&queue->can_send);
  pthread_mutex_unlock(&queue->lock);
}

void message_queue_set_err_recv(MessageQueue *queue, int error) noexcept {
  pthread_mutex_lock(&queue->lock);
  queue->err_recv = error;
  pthread_cond_broadcast(&queue->can_recv);
  pthread_mutex_unlock(&queue->lock);
}
