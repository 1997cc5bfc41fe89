// A shared library without GetKeyStorageInterface: registered as a provider, it must be refused.
extern "C" int ZentrikaNotAProvider() {
    return 0;
}
