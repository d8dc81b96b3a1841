/*
 * Hands control straight to kaironmain and returns its result as exit status.
 */
#include "kairon.h"

int main(int argc, char **argv) { return kaironmain(argc, argv); }
