// The card token engines' tables now live with their engines
// (engines/cardos.cpp, engines/vxjtoken.cpp); this unit holds nothing.
