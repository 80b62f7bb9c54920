// Asks the Network List Manager whether the machine has internet access.
#pragma once

// True (and `connected` true) only when the Network List Manager answers that the machine is
// connected to the internet; false also when it cannot be asked. Joins the calling thread to
// the multithreaded apartment for the call.
bool isConnectedToInternet(bool& connected);
