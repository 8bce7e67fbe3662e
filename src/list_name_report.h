// SPDX-License-Identifier: MIT
// Why a list name is refused, on standard error: the same words from
// every program that takes one.
#pragma once

// A name that LegalListName refused, shown between quotes, escaped
// (EscapeByte).
void ReportIllegalListName(const char *name);

// A name longer than LONGEST_LIST_NAME, whose block some agent could not
// read (and would then rebuild nothing more for anyone). The name passed
// the name rule, so it is shown as it is.
void ReportTooLongListName(const char *name);
