// Sibling library of the module. The module lists it as needed but calls nothing in it.
extern "C" int dravikaux_version() { return 1; }
