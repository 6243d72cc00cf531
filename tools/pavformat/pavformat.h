// pav-format: formats a card through its control device, the command the driver names when a
// card has no store to attach ("Please run pav-format."). It writes the card's erase-block map
// first when the card has none, starts the format, follows its progress to its end and, when
// asked, detaches the card before and attaches it after. The whole program, as its entry calls
// it (standard output and error).
#pragma once

int pavformat_main(int argc, char** argv);
