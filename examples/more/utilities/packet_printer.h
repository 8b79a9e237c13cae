/*
 * packet_printer.h - prints a Modbus feedback packet (command or reply) as
 * feedback_frames_demo shows it.
 *
 * The walk follows the packet's own length field and frame heads, which come
 * from the wire or from the library, so every read is also bounded by the
 * buffer: a frame that would run past the buffer's end is shown up to that end
 * and ends the listing, and a reply is shown no further than the buffer.
 */
#ifndef PACKET_PRINTER_H
#define PACKET_PRINTER_H

#include <cstdio>

enum {
  PACKET_HEADER_SIZE = 8,       // MBAP head and function code
  FEEDBACK_FRAME_HEAD_SIZE = 4  // type, address high, address low, register count
};

// packetSize is the size of the buffer behind packet, at least PACKET_HEADER_SIZE.
// isCommand: 1 lists the frames of a command, 0 the data of a reply.
inline void PrintPacket(const char* title, const unsigned char* packet, int packetSize,
                        int isCommand) {
  const int length = packet[4] << 8 | packet[5];

  printf("%s:\n", title);
  printf("\tHeader:   ");
  for (int i = 0; i < PACKET_HEADER_SIZE; i++) {
    printf("0x%.2x ", packet[i]);
  }
  printf("\n");

  // The length counts the unit id and function code too.
  if (length < 3) {
    printf("\t(No frames)\n");
    return;
  }

  if (isCommand) {
    int remaining = length - 2;
    int offset = PACKET_HEADER_SIZE;
    int frame = 0;
    while (remaining > 0 && offset < packetSize) {
      const int left = packetSize - offset;
      int size = FEEDBACK_FRAME_HEAD_SIZE;
      if (left < FEEDBACK_FRAME_HEAD_SIZE) {
        size = left;
      } else if (packet[offset] == 1) {
        size += 2 * packet[offset + 3];  // a write carries its registers' data
      }
      if (size > left) {
        size = left;
      }

      printf("\tframe %02d: ", frame);
      for (int i = 0; i < size; i++) {
        printf("0x%.2x ", packet[offset + i]);
      }
      printf("\n");

      offset += size;
      remaining -= size;
      frame++;
    }
  } else {
    int end = length + 6;
    if (end > packetSize) {
      end = packetSize;
    }
    printf("\tdata:     ");
    for (int i = PACKET_HEADER_SIZE; i < end; i++) {
      printf("0x%.2x ", packet[i]);
    }
    printf("\n");
  }
}

#endif
