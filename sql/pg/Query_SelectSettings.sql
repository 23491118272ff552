select key, encode(bin, 'hex'), txt, stamp, type from settings order by key
