select id, name, user_name, network_id, stamp from schedules where network_id = {%1} order by id
