#pragma once

#include <QString>
#include <span>

#include "shell/FailureCause.h"

struct TaskInfo;

// What a failure means for the user, in the current language: a short title, what went wrong
// (with the address, proxy or reply code the cause names) and what to change.
struct Explanation {
    QString title;
    QString text;
    QString fix;
};

// The language keys of one cause: its title, its explanation (with %1 for the value of
// argument) and its suggestion.
struct ExplanationKeys {
    enum class Argument { None, Address, Host, Proxy, Code };

    FailureCause::Cause cause;
    const char* titleKey;
    const char* textKey;
    const char* fixKey;
    Argument argument;
};

// Every cause's keys, one row each.
std::span<const ExplanationKeys> explanationKeys();

// The words for cause. GUI thread (reads the language table).
Explanation explain(const FailureCause& cause);

// Whether the explanation says more than the error text itself: not for a cancel, nor for a
// failure the engine could not name (Other), whose own words are all there is.
bool explains(const FailureCause& cause);

// The text a finished task's row shows: the short explanation of its error when the engine
// named a cause for it, otherwise the task's own status text (statusText). GUI thread.
QString explainTaskError(const TaskInfo& ti);

// What goes under "Details": the error text as the engine gave it, the server's last reply,
// and the last commands and replies (passwords masked by the engine).
QString failureDetails(const QString& errorText, const FailureCause& cause);
