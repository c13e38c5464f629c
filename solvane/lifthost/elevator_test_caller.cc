// A stand-in client program for the data-protection tests: they copy it into
// folders of their choice and start it suspended, so that its image path
// names a caller. It never runs its code.

int main() { return 0; }
