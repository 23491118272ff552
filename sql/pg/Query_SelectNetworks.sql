select id, name, stamp from networks order by id
