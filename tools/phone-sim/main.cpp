/*
 * Hands the command line to runPhoneSimulator and returns its exit status.
 */
#include "phone-sim/PhoneSimulator.hpp"

int main(int argc, char **argv) { return kestro::sim::runPhoneSimulator(argc, argv); }
