/* Seed for the fuzz corpus: a little code with line information. */
static int square(int v) { return v * v; }
int main(int argc, char **argv) { (void)argv; return square(argc); }
