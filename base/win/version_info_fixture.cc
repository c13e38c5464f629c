// A program that only carries resources, for the version-resource tests.

int main() { return 0; }
