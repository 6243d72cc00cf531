// milgrath: writes the usage counters (odometer) of one card as a JSON report, to standard output
// or to a file. It opens the card through the card-management API (the SDK bridge, carried in
// the program), takes the card's control device from it and reads the odometer record with a
// request of its own. The whole program, as its entry calls it.
#pragma once

int milgrath_main(int argc, char** argv);
