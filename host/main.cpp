// Entry of kivo_vpn (the application and its window come with the embedding).
int main() { return 0; }
