/* The baseline for a whole process: starts, does nothing, exits. */
int main(void) { return 0; }
