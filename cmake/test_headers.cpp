// The executable the test executables take their precompiled headers from; it does nothing.
int main() { return 0; }
