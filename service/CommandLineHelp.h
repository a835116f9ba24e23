// OVLService's answers to --help and --version, given before the command line is scanned for its
// switches: they print and end the program, and start, register or touch nothing.
#pragma once

namespace ovlservice {

// True when one of the arguments asks for the usage (-h, --help, /?, case-insensitive after "-" or
// "/": -?, /h, -help, /help) or the version (--version); status receives the exit status then.
bool answerHelpOrVersion(int argc, char** argv, int& status);

}  // namespace ovlservice
