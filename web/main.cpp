// The program has no main work of its own: zarvel.js calls the interface.
int main() { return 0; }
