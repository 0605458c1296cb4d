// Task-record helpers shared by the operations and the family routines.
#pragma once

#include <cstddef>

#include "kvcmu/kvcmu.h"

// Completes a destination in place (a buffer of 260 characters): a folder
// name (ending in a backslash or '/') gets the file name of source (after its last
// '/' or backslash); then, when defaultExtension is given and the name has no
// extension, that extension is appended as it is. A completed name that would
// not fit leaves the destination unchanged. Always 1.
int MakeDestinationName(char* destination, const char* source, const char* defaultExtension);

// With bReportCtrl, reports a transfer's statistics: elapsed ms, the bytes on
// the line (the speed's basis) and the file bytes among them (efficiency).
void ReportTransferStatistics(TAG_CMUCHANNEL* channel, DWORD elapsed, long long lineBytes, long long fileBytes);

// Whether text fits a 260-character name field of a task record; a longer
// name is refused with an error to the window saying so. False for null.
bool FitsNameField(HWND hWnd, const char* text);
// An option word in a transfer's option text (case-sensitive substring).
bool HasTransferOption(const char* options, const char* word);
// Copies text (null: empty) into a fixed field of size bytes, cut to fit
// and always NUL-terminated.
void CopyTextField(char* field, size_t size, const char* text);
// Sets the task state of the channel's current task record, if any.
void SetCurrentTaskState(TAG_CMUCHANNEL* channel, int state);
// The frame form and packet size a transfer saves at its start and gives
// back at its end, so that it never changes them for later commands.
struct SavedLineValues {
  explicit SavedLineValues(const TAG_CMUCHANNEL* channel)
      : crc(channel->bCrcProtocol), packetSize(channel->nPacketSize), maxData(channel->nMaxData) {}
  void Restore(TAG_CMUCHANNEL* channel) const {
    KvFlagSet(channel->bCrcProtocol, crc);
    channel->nPacketSize = packetSize;
    channel->nMaxData = maxData;
  }
  BYTE crc;
  int packetSize;
  int maxData;
};
// The end of a canceled transfer: a stop on request (bStopTask) gives task
// state 2 and result 1, anything else task state 3 and result 0. The
// outcome says canceled for a stop, else the failure said before (or the
// reason a lower layer noted).
int CanceledTransferResult(TAG_CMUCHANNEL* channel);
