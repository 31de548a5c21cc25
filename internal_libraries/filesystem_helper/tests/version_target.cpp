// A program that only carries a version resource for the tests.
int main() { return 0; }
