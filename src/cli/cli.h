// The command line's entry point: the command word chooses an entry of the table
// (commands.h), whose handler runs with the vector from that word on. Parsing, help, the
// store's opening and the commands themselves each live in their own unit beside this one.
#pragma once

// Chooses the handler for the first argument and returns its status, or 1 when standard
// output could not be written (output_finish). The hidden word "__commands" prints the listing.
int cli_main(int argc, char** argv);
