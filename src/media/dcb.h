// The device control block (records.h) and termios: the line settings that
// a COM port is configured with, kept in the 28-byte layout of the stored
// "COMMDCB" value and applied to a tty.
#pragma once

#include <termios.h>

#include "kvcmu/records.h"

namespace kv {

// The termios speed of a rate in bits per second, or B0 when the rate has
// none (every rate of the AutoSeek table, 110 to 115200, has one).
speed_t BaudToSpeed(DWORD baud);
// The rate of a termios speed, or 0 for an unknown one.
DWORD SpeedToBaud(speed_t speed);

// Puts tio into raw mode (no line editing, echo, signals or output
// processing; reads return at once with what has arrived) and sets the rate,
// data bits, parity, stop bits, RTS/CTS and XON/XOFF flow control and the
// XON/XOFF characters of dcb. False, with tio unchanged, when the rate has no
// termios speed or the byte size, parity or stop bits are out of range.
// 1.5 stop bits become two (the UART sends 1.5 for 5-bit characters).
bool DcbToTermios(const DCB& dcb, termios* tio);

// Overlays on dcb what termios holds: rate, data bits, parity and parity
// checking, stop bits, RTS/CTS and XON/XOFF flow control and characters.
// Fields termios cannot hold (DTR and DSR handling, limits, error and event
// characters) keep the values dcb had, so that a block applied with
// DcbToTermios reads back unchanged.
void TermiosToDcb(const termios& tio, DCB* dcb);

// A block with DCBlength 28 and the values a freshly opened Linux tty would
// be given: 9600 baud, 8 data bits, no parity, one stop bit, DTR and RTS on,
// no flow control, XON 11 and XOFF 13 (hexadecimal).
DCB DefaultDcb();

}  // namespace kv
