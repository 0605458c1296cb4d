// KvCmu rules a host may apply before it queues work, so that it decides
// exactly as the library will: the portable file names a family takes, the
// names a transfer writes, the text a batch ECHO shows, and the choice of
// the KV715 download protocol. Each is the library's own rule, the one its
// tasks use.
#pragma once

#include "kvcmu/export.h"

// (Whether a model keeps folders: PortableHasFolders, kvcmu.h.)

// What a host may shape its commands to, per model: bits of
// GetPortableTraits.
// Files in folders that its listing, transfers, delete and run reach.
#define KV_TRAIT_FOLDERS 0x01u
// The root ("A::\\") lists the disks; the current disk's files are listed
// at "A::\\\\".
#define KV_TRAIT_DISK_ROOT 0x02u
// Downloads go by the form stream or XMODEM: the protocol is chosen for
// each file (ChooseKV715Protocol) once the model is known.
#define KV_TRAIT_FORM_STREAM 0x04u
// Downloads may go by XMODEM.
#define KV_TRAIT_XMODEM 0x08u
// Transfers go in packets with a checksum or CRC (the standard framing).
#define KV_TRAIT_PACKETS 0x10u
// The listing gives the files of the RAM and then those of the ROM.
#define KV_TRAIT_RAM_ROM 0x20u
// Folders are neither made nor removed: such a task fails as not
// supported, on the portable's side rather than refused before.
#define KV_TRAIT_NO_DIR_COMMAND 0x40u
// The traits of model (0 for no model or one not known).
KVCMU_API unsigned GetPortableTraits(int model);
// 1 when a folder below the root ("A::\\DATA\\") is refused on model before
// anything is sent: a known model that keeps no folders, of a family that
// has directory commands; 0 otherwise.
KVCMU_API int PortableRefusesFolders(int model);
// The file name rule of model's family in words, for a message ("8.3,
// letters, digits and ..." or "a path without control characters or ...").
KVCMU_API const char* GetPortableNameRule(int model);

// 1 when the portable file name (without the address prefix, "ORDERS.DAT",
// "DATA\\ORDERS.DAT", "\\My Documents\\orders.csv") is one the family of
// model takes: a WinCE path for the WCE810 family, else a DOS name (8.3
// parts of letters, digits, ! # $ % & ' ( ) - @ ^ _ ` { } ~ and bytes from
// 0x80, behind 8.3 folders). Model 0 (not known yet): either form.
KVCMU_API int IsPortableFileName(int model, const char* name);

// The PC file an upload of the portable file source (with or without its
// address prefix) to the PC path destination writes, as the upload of
// model's family names it: a folder destination (ending in '/') takes the
// portable file's name; on the KV715 family a
// name without extension gets "Protocol\Formix"/"EXTNAME_DATAFILE" (".TXT").
// Writes at most size bytes with its NUL into out; 1, or 0 when it does not
// fit or an argument is null.
KVCMU_API int GetUploadDestination(int model, const char* source, const char* destination, char* out, int size);
// The portable path a download of the PC file source to the portable path
// destination stores, as the download of model's family names it (a folder
// destination takes the source's file name; the KV715 family's XMODEM and
// form stream store the name in upper case, as the portable lists it).
// Writes into out like GetUploadDestination.
KVCMU_API int GetDownloadDestination(int model, const char* source, const char* destination, char* out, int size);

// The text a batch ECHO statement shows (the statement as the batch file
// gives it, "ECHO: hello" or "ECHO:Xtight"): from the second character after
// the colon ("hello", "tight"). 1 and the text in out (at most size bytes
// with its NUL); 0 when statement is not an ECHO statement.
KVCMU_API int GetBatchEchoText(const char* statement, char* out, int size);

// The KV715 download protocols, as option texts.
#define KV_PROTOCOL_FORMIX "Formix (Protocol On)"
#define KV_PROTOCOL_XMODEM "Xmodem"
// 1 when the PC file is, as a whole, a sequence of form frames: each one
// STX, its data, ETX, with nothing but line ends between and after the
// frames; 0 otherwise (also for an empty file); -1 when it cannot be read
// (errno set).
KVCMU_API int IsFormFrameFile(const char* pcFile);
// The protocol a KV715-family download of pcFile takes: the one options
// names ("Formix (Protocol On)", its short form "Formix", or "Xmodem"), else
// the form stream for a file that is a sequence of form frames and XMODEM
// for any other file. Copies KV_PROTOCOL_FORMIX or KV_PROTOCOL_XMODEM into
// protocol (at least 32 bytes) and returns 0 (KV_REASON_NONE); when there is
// no protocol for it returns the reason (outcome.h) with protocol empty:
// KV_REASON_NOT_SUPPORTED (XMODEM asked for, or needed, on a model without
// it: only the KV-715 has XMODEM), KV_REASON_PC_FILE (the file cannot be
// read). A model outside the KV715 family gives KV_REASON_NOT_SUPPORTED.
KVCMU_API int ChooseKV715Protocol(int model, const char* pcFile, const char* options, char* protocol);
