// The channel input buffer: receives raw stream bytes into a ring, decodes the wire framing,
// counts complete messages and serves the message bytes through the channel's InputStream.
//
// Wire framing (both directions): every byte other than 3 (ESC) stands for itself; ESC starts a
// two-byte escape:
//   ESC 0  one data byte of value 3
//   ESC 1  end of message: the reader sees MARKER_EOM (-1)
//   ESC 2  end of stream: the reader sees MARKER_EOS (-2) and nothing after it
//   ESC 3  a binary block: its length in 7-bit groups, least significant first, the top bit of
//          each group byte set when another follows (at most 5 groups, length below 2^31); then
//          exactly that many raw bytes, in which a 3 is data.
// Any other escape, and a block length of 6 or more groups or of 2^31 or more, is a protocol
// error: "Protocol: Invalid escape sequence" is logged and the input ends there as at ESC 2.
//
// Everything here runs on the dispatch thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/streams.h"

#define INPUT_BUF_INITIAL_SIZE 16384
// The buffer doubles while it is full of unread data, up to this size. A message is handed to its
// reader only once it is complete, so that no reader ever waits for network data on the dispatch
// thread; a message that does not fit even the largest buffer ends the input.
#define INPUT_BUF_MAX_SIZE 0x10000000

enum {
    HandleMsgIdle = 0,      // no message handling posted
    HandleMsgTriggered = 1, // the transport has posted its message handler
    HandleMsgActive = 2,    // a message is being read
};

// Embedded in the channel and zeroed with it; the transport sets the three callbacks.
struct InputBuf {
    size_t buf_size;
    unsigned char *buf; // ring of buf_size bytes; one byte always stays free
    unsigned char *inp; // where the next received bytes go
    // The channel's input stream: [cur, end) is the window of bytes that may be read inline, and
    // cur is the read position. Bytes from cur up to inp (wrapping) are received and unread.
    InputStream *stream;

    // Decoding state of the receiving side: an ESC seen, length groups read so far (0 when not
    // in a length), raw block bytes still to skip.
    int inp_esc;
    int inp_size_mode;
    uint32_t inp_data_size;
    // The same for the reading side.
    int out_esc;
    int out_size_mode;
    uint32_t out_data_size;

    int eof;           // the input has ended (ESC 2, a read of 0 bytes, or a protocol error)
    int message_count; // complete messages not yet consumed, plus 1 for the end
    int handling_msg;  // HandleMsgIdle, HandleMsgTriggered or HandleMsgActive

    // Starts an asynchronous read of at most size bytes into buf (the transport ignores it while
    // a read is pending); its completion calls ibuf_read_done on the dispatch thread.
    void (*post_read)(InputBuf *ibuf, unsigned char *buf, size_t size);
    // Called whenever message_count has grown or a message has been consumed with more left;
    // if handling_msg is Idle, the transport sets it to Triggered and posts its message handler.
    void (*trigger_message)(InputBuf *ibuf);
};

// Binds the stream, allocates the ring (INPUT_BUF_INITIAL_SIZE) and resets the decoding state.
// The callbacks are left as they are.
void ibuf_init(InputBuf *ibuf, InputStream *inp);
// Frees the ring; the record may be initialised again.
void ibuf_dispose(InputBuf *ibuf);

// Posts a read into the free space, if any.
void ibuf_trigger_read(InputBuf *ibuf);

// The transport's read completed with len new bytes at inp; 0 means the end of the input.
void ibuf_read_done(InputBuf *ibuf, size_t len);

// Called by the transport's message handler while handling is Triggered: 1 when a message may
// be read (handling becomes Active); -1 when the input has ended and no complete message is
// left before the end; 0 when there is no message (both make handling Idle). Complete messages
// that arrived before the end are delivered first.
int ibuf_start_message(InputBuf *ibuf);

// The channel stream's read (peeking 0) and peek (peeking 1) for an empty window: a byte,
// MARKER_EOM or MARKER_EOS. Reading MARKER_EOM ends the message (handling becomes Idle).
int ibuf_get_more(InputBuf *ibuf, int peeking);

// Drops everything buffered and every count; used when the channel is closed.
void ibuf_flush(InputBuf *ibuf);
