// The outcome of the task a channel runs, built where the task decides and
// handed to the host with the task-end notification (kvcmu/outcome.h).
//
// A task routine or family routine says how the work ended as soon as it
// knows: OutcomeFail with the reason code (KV_REASON_NONE: the one a lower
// layer noted) and the text (else the task's first error text is taken), OutcomeSkip with why, OutcomeCancel;
// OutcomeAnswer keeps the portable's answer text, OutcomeWarn a warning the
// task went on after. A task that says nothing ends by its task state and
// bTaskOk: canceled, failed (with the reason a lower layer noted through
// OutcomeHint, else KV_REASON_OTHER) or done. The first word set wins: a
// failure said deep inside is not overwritten by the caller's generic one.
#pragma once

#include "kvcmu/outcome.h"
#include "kvcmu/records.h"

namespace kv {

// Starts afresh for a task (or a batch statement) of the channel.
void OutcomeBegin(TAG_CMUCHANNEL* ch);
void OutcomeFail(TAG_CMUCHANNEL* ch, int reason, const char* format = nullptr, ...)
    __attribute__((format(printf, 3, 4)));
void OutcomeSkip(TAG_CMUCHANNEL* ch, int why, const char* text = nullptr);
void OutcomeCancel(TAG_CMUCHANNEL* ch, const char* text = nullptr);
// Done, although the task state or bTaskOk might say otherwise.
void OutcomeDone(TAG_CMUCHANNEL* ch);
void OutcomeAnswer(TAG_CMUCHANNEL* ch, const char* text);
void OutcomeWarn(TAG_CMUCHANNEL* ch, const char* format, ...) __attribute__((format(printf, 2, 3)));
void OutcomeName(TAG_CMUCHANNEL* ch, const char* name);
void OutcomeProtocol(TAG_CMUCHANNEL* ch, const char* protocol);
// A step that got no usable answer (a command that could not be sent, a
// reply that never came): a stop on request ends the task as canceled;
// otherwise it fails for the reason a lower layer noted (OutcomeHint), else
// for fallback.
void OutcomeLost(TAG_CMUCHANNEL* ch, int fallback, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Decides the end a routine left open, from the task state and bTaskOk as
// OutcomeFinish completes it (logged, so that such a routine can be found),
// and gives the outcome as the task's end will give it.
TAG_TASKOUTCOME OutcomeSettle(TAG_CMUCHANNEL* ch, const TAG_CMUTASK* task);
// A reason a lower layer saw (time-out, broken line, refusal): the task's
// failure takes it when the task names none. The latest one counts.
void OutcomeHint(TAG_CMUCHANNEL* ch, int reason);
// The reason the latest hint gave (KV_REASON_NONE: none, or the step after
// it went well).
int OutcomeHinted(TAG_CMUCHANNEL* ch);
// Every error text the channel posts passes here (the first one is the
// reason text of a failure that gives none).
void OutcomeNoteError(TAG_CMUCHANNEL* ch, const char* text);
// The outcome so far, completed as the task's end would complete it
// (task may be null: then by bTaskOk alone).
TAG_TASKOUTCOME OutcomeFinish(TAG_CMUCHANNEL* ch, const TAG_CMUTASK* task);
// True when the running task said how it ended (any end).
bool OutcomeDecided(TAG_CMUCHANNEL* ch);
int OutcomeEnd(TAG_CMUCHANNEL* ch);

// The thread channel's list of ended tasks (GetTaskOutcome takes from it).
void OutcomePush(TAG_CMUPARAMS* params, const TAG_TASKOUTCOME& outcome);
// Forgets everything kept for the thread channel and its channel.
void OutcomeForget(TAG_CMUPARAMS* params, TAG_CMUCHANNEL* ch);

// The text a batch ECHO shows, from its parameters (what follows "ECHO:").
const char* EchoTextOf(const char* params);

}  // namespace kv
