/* The conference server library (libmirrow.so).
 *
 * A host program of the BBS loads it to hold multi-node conferences inside
 * its own process: ChatStartServer starts one server thread that reads
 * requests from the queue "\queues\Chat_Server" and answers into each
 * node's own reply queue, which the node names with request 40. Requests
 * and replies are ConferenceRequest elements; the request code travels in
 * the queue's request word.
 */
#ifndef CHAT_MIRROW_H
#define CHAT_MIRROW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MIRROW_API __attribute__((visibility("default")))
#else
#define MIRROW_API
#endif

#define CHAT_SERVER_QUEUE "\\queues\\Chat_Server"

/* The 352-byte element of both directions. Offsets:
 *   0 uint16 from      sender's node; 0xFFFE in replies the server originates
 *   2 uint8  reserved[14]
 *  16 char   target[80] NUL-terminated target of codes 2 and 7: a node number
 *                       in decimal, or (a part of) a user name or alias
 *  96 char   text[256]  NUL-terminated room name, topic, message, queue name,
 *                       user name or alias, by request code */
#pragma pack(push, 1)
typedef struct ConferenceRequest {
  uint16_t from;
  uint8_t reserved[14];
  char target[80];
  char text[256];
} ConferenceRequest;
#pragma pack(pop)

#define CONF_FROM_SERVER 0xFFFEu

/* Request codes (and the codes of the replies). */
#define CONF_ROOM_MESSAGE 0u
#define CONF_CREATE_ROOM 1u
#define CONF_INVITE 2u
#define CONF_JOIN_ROOM 3u
#define CONF_MAKE_PUBLIC 4u
#define CONF_MAKE_PRIVATE 5u
#define CONF_LOG_OFF 6u
#define CONF_PRIVATE_MESSAGE 7u
#define CONF_SET_TOPIC 8u
#define CONF_ROOM_MESSAGE2 11u
#define CONF_MONITORING 12u      /* reply to 13 */
#define CONF_MONITOR_ROOM 13u
#define CONF_STOP_MONITOR 14u
#define CONF_REPLY_QUEUE 40u
#define CONF_USER_NAME 41u
#define CONF_ALIAS 42u
#define CONF_ROOM_REFUSED 50u    /* reply to 1: the room exists or cannot be made */

/* Starts the server for `nodes` nodes (numbered 0 to nodes - 1). The queue
 * exists when this returns; the server answers ChatServerOnline with 1 a
 * while later (5 s; the environment variable MIRROW_ONLINE_DELAY_MS sets
 * another number of milliseconds). Results: 0 started; -1 or -2 no memory
 * for the tables; -3 no thread; -4 the queue cannot be created (another
 * server owns it, or the named-object folder cannot be used). */
MIRROW_API int32_t ChatStartServer(uint16_t nodes);
/* Stops the server thread, closes its queue and releases every room,
 * invitation and node entry. 0. */
MIRROW_API int32_t ChatStopServer(void);
/* 1 while the server accepts requests, else 0. */
MIRROW_API int32_t ChatServerOnline(void);

#ifdef __cplusplus
}
static_assert(sizeof(ConferenceRequest) == 352);
static_assert(offsetof(ConferenceRequest, target) == 16);
static_assert(offsetof(ConferenceRequest, text) == 96);
#endif

#endif
