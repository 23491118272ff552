select key, encode(bin, 'hex'), txt, stamp, type from settings where key = {%1}
