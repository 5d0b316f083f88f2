// Links one layer's library whole, with only the layers below it: a call into a layer above
// leaves an undefined symbol and the link fails.
int main() { return 0; }
