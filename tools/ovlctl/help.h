// The usage texts of every ovlctl group and command, and the rules that all groups share: --help
// and -h print usage to standard output, usage errors print it to standard error with status 2.
#pragma once
#include <cstdio>
#include <string>

#include "tools/ovlctl/commands.h"

namespace ovlctl {

// Exit statuses of every command.
constexpr int kOk = 0;
constexpr int kNotThere = 1;  // a missing value, S_FALSE, a service that is not running
constexpr int kFailed = 2;    // usage errors and failures

bool isHelp(const std::string& arg);

// The usage of a group (cmd empty) or of one of its commands; empty when there is no such thing.
std::string usageText(const std::string& group, const std::string& cmd = "");
// Every group's usage, for "ovlctl --help".
std::string fullUsage();

// Answers --help or -h given right after the group or right after its command word (the words
// that follow a command are its data). Returns true when it printed usage.
bool helpAsked(const std::string& group, const Args& args);

// "ovlctl GROUP: why" and the usage of the group or command on standard error; returns kFailed.
int usageError(const std::string& group, const std::string& cmd, const std::string& why);

// "ovlctl GROUP: text" on standard error; returns status.
int complain(const std::string& group, const std::string& text, int status);

}  // namespace ovlctl
